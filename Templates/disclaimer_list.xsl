<?xml version="1.0" encoding="UTF-8"?>
<!-- The disclaimers of a domain, or the global ones: open one, switch one
     on or off, select rows to delete them. rule_pages.js runs the actions. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="rules/pieces.xsl"/>

  <xsl:variable name="qm-ds-query" select="/root/Document/URLPARAMETERS"/>
  <xsl:variable name="qm-ds-domain">
    <xsl:if test="$qm-ds-query/DOMAIN != ''">&amp;domain=<xsl:value-of select="str:encode-uri($qm-ds-query/DOMAIN, true())"/></xsl:if>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Disclaimers$]</xsl:with-param>
      <xsl:with-param name="scripts">rule_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <p><a id="qm-new-disclaimer" class="qm-button" href="Quillmere.dll?view=disclaimer_edit{$qm-ds-domain}">[$New disclaimer$]</a></p>
    <div id="qm-ds-list" data-qm-ds-list="disclaimer_list&amp;List=1{$qm-ds-domain}" data-none="[$Select at least one row.$]">
      <xsl:choose>
        <xsl:when test="Page">
          <div id="qm-rows"><xsl:call-template name="qm-ds-rows"/></div>
        </xsl:when>
        <xsl:otherwise>
          <div id="qm-rows" data-qm-load="disclaimer_list&amp;List=1{$qm-ds-domain}"></div>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <button type="button" class="qm-button" id="qm-ds-delete">[$Delete$]</button>
      </div>
    </div>
  </xsl:template>

  <xsl:template name="qm-ds-rows">
    <xsl:choose>
      <xsl:when test="/root/Disclaimer">
        <table class="qm-table qm-select" id="qm-ds-table">
          <caption class="qm-visually-hidden">[$Disclaimers$]</caption>
          <thead>
            <tr>
              <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
              <th scope="col">[$Name$]</th>
              <th scope="col">[$Domain$]</th>
              <th scope="col">[$Inbound$]</th>
              <th scope="col">[$Outbound$]</th>
              <th scope="col">[$Internal mail$]</th>
              <th scope="col">[$Enabled$]</th>
              <th scope="col">[$Actions$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/Disclaimer">
              <tr data-disclaimer="{@id}">
                <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {name}"/></td>
                <td><a class="qm-ds-open" href="Quillmere.dll?view=disclaimer_edit&amp;id={@id}{$qm-ds-domain}"><xsl:value-of select="name"/></a></td>
                <td class="qm-ds-domain"><xsl:value-of select="domainname"/></td>
                <td class="qm-ds-in"><xsl:call-template name="qm-rules-yes-no"><xsl:with-param name="value" select="@inbound"/></xsl:call-template></td>
                <td class="qm-ds-out"><xsl:call-template name="qm-rules-yes-no"><xsl:with-param name="value" select="@outbound"/></xsl:call-template></td>
                <td class="qm-ds-internal"><xsl:call-template name="qm-rules-yes-no"><xsl:with-param name="value" select="@internal"/></xsl:call-template></td>
                <td class="qm-ds-enabled"><xsl:call-template name="qm-rules-yes-no"><xsl:with-param name="value" select="@enabled"/></xsl:call-template></td>
                <td>
                  <xsl:choose>
                    <xsl:when test="@enabled = '1'">
                      <button type="button" class="qm-button" data-qm-ds-enable="0" data-id="{@id}" aria-label="[$Switch off$] {name}">[$Switch off$]</button>
                    </xsl:when>
                    <xsl:otherwise>
                      <button type="button" class="qm-button" data-qm-ds-enable="1" data-id="{@id}" aria-label="[$Switch on$] {name}">[$Switch on$]</button>
                    </xsl:otherwise>
                  </xsl:choose>
                </td>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
        <xsl:call-template name="qm-rules-paging"><xsl:with-param name="scope" select="$qm-ds-domain"/></xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <p class="qm-empty">[$Nothing to show.$]</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
