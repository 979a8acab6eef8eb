<?xml version="1.0" encoding="UTF-8"?>
<!-- The users of a domain, or the users a search finds: select rows to
     delete them or to send their quarantine reports, switch one on or off,
     open one to edit. The actions run through user_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-users-query" select="/root/Document/URLPARAMETERS"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Users$]</xsl:with-param>
      <xsl:with-param name="scripts">user_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- The list's own address: view, domain and search kept, "List" set. -->
  <xsl:template name="qm-users-href">
    <xsl:param name="view">user_list</xsl:param>
    <xsl:param name="page" select="/root/Page/Current"/>
    <xsl:text>Quillmere.dll?view=</xsl:text><xsl:value-of select="$view"/>
    <xsl:text>&amp;List=1&amp;Page=</xsl:text><xsl:value-of select="$page"/>
    <xsl:if test="$qm-users-query/DOMAIN != ''"><xsl:text>&amp;domain=</xsl:text><xsl:value-of select="str:encode-uri($qm-users-query/DOMAIN, true())"/></xsl:if>
    <xsl:if test="$qm-users-query/ALIASSEARCH"><xsl:text>&amp;AliasSearch=</xsl:text><xsl:value-of select="str:encode-uri($qm-users-query/ALIASSEARCH, true())"/></xsl:if>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <form class="qm-form" method="get" action="Quillmere.dll?view=user_list" role="search">
      <input type="hidden" name="view" value="user_list"/>
      <input type="hidden" name="List" value="1"/>
      <xsl:if test="$qm-users-query/DOMAIN != ''">
        <input type="hidden" name="domain" value="{$qm-users-query/DOMAIN}"/>
      </xsl:if>
      <div class="qm-field">
        <label for="qm-user-search">[$Find users by address, domain or name$]</label>
        <input type="search" id="qm-user-search" name="AliasSearch" value="{$qm-users-query/ALIASSEARCH}"/>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Search$]</button>
      </div>
    </form>
    <xsl:if test="Document/Domain">
      <p>
        <a id="qm-new-user" class="qm-button" href="Quillmere.dll?view=user_edit&amp;domain={Document/Domain/@id}">[$New user$]</a>
        <xsl:if test="Access/IsAdmin = '1'">
          <xsl:text> </xsl:text>
          <a id="qm-download-users" class="qm-button" href="Quillmere.dll?view=download&amp;data=users&amp;format=csv&amp;domain={Document/Domain/@id}">[$Download the users as CSV$]</a>
          <xsl:text> </xsl:text>
          <a id="qm-import-users" class="qm-button" href="Quillmere.dll?view=user_import&amp;domain={Document/Domain/@id}">[$Import users$]</a>
        </xsl:if>
      </p>
    </xsl:if>
    <xsl:call-template name="qm-new-user-choice"/>
    <xsl:variable name="rows"><xsl:call-template name="qm-users-href"><xsl:with-param name="view">user_list_ajax</xsl:with-param></xsl:call-template></xsl:variable>
    <div id="qm-user-list" data-qm-rows="{substring-after($rows, 'view=')}" data-none="[$Select at least one user.$]" data-sent="[$The quarantine reports were sent.$]" data-deleted="[$The selected users were deleted.$]" data-switched-on="[$The user was switched on.$]" data-switched-off="[$The user was switched off.$]">
      <div id="qm-rows">
        <xsl:call-template name="qm-user-rows"/>
      </div>
      <div class="qm-actions">
        <button type="button" class="qm-button" data-qm-list-action="Delete">[$Delete$]</button>
        <button type="button" class="qm-button" data-qm-list-action="SendReport">[$Send quarantine report$]</button>
      </div>
    </div>
  </xsl:template>

  <!-- The list that is not one domain's: a new user in one of the domains
       the caller may add users to, chosen here when there are several. -->
  <xsl:template name="qm-new-user-choice">
    <xsl:variable name="domains" select="/root/NewUserDomains/Domain[@id != '0']"/>
    <xsl:choose>
      <xsl:when test="/root/Document/Domain or not($domains)"/>
      <xsl:when test="count($domains) = 1">
        <p><a id="qm-new-user" class="qm-button" href="Quillmere.dll?view=user_edit&amp;domain={$domains/@id}">[$New user$] (@<xsl:value-of select="$domains/Name"/>)</a></p>
      </xsl:when>
      <xsl:otherwise>
        <form id="qm-new-user-form" class="qm-form qm-new-user" method="get" action="Quillmere.dll?view=user_edit">
          <input type="hidden" name="view" value="user_edit"/>
          <div class="qm-field">
            <label for="qm-new-user-domain">[$Domain of the new user$]</label>
            <select id="qm-new-user-domain" name="domain">
              <xsl:for-each select="$domains">
                <option value="{@id}"><xsl:value-of select="Name"/></option>
              </xsl:for-each>
            </select>
          </div>
          <div class="qm-actions">
            <button type="submit" id="qm-new-user" class="qm-button">[$New user$]</button>
          </div>
        </form>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="qm-user-rows">
    <xsl:choose>
      <xsl:when test="/root/User">
        <table class="qm-table qm-select" id="qm-users">
          <caption class="qm-visually-hidden">[$Users$]</caption>
          <thead>
            <tr>
              <th scope="col"><input type="checkbox" id="qm-users-all" aria-label="[$Select all$]"/></th>
              <th scope="col">[$E-mail address$]</th>
              <th scope="col">[$Full name$]</th>
              <th scope="col">[$Enabled$]</th>
              <th scope="col">[$Options$]</th>
              <th scope="col">[$Lists and quarantine$]</th>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="/root/User">
              <xsl:variable name="address" select="concat(Mailbox, '@', DomainName)"/>
              <xsl:variable name="state">
                <xsl:choose>
                  <xsl:when test="@isenabled = '1'">[$Yes$]</xsl:when>
                  <xsl:otherwise>[$No$]</xsl:otherwise>
                </xsl:choose>
              </xsl:variable>
              <tr data-user="{@id}">
                <xsl:choose>
                  <!-- An account with more rights than the caller's: shown,
                       with nothing to open or to do. -->
                  <xsl:when test="@outofreach = '1'">
                    <td></td>
                    <td><xsl:value-of select="$address"/></td>
                    <td><xsl:value-of select="RealName"/></td>
                    <td><xsl:value-of select="$state"/></td>
                    <td></td>
                    <td></td>
                  </xsl:when>
                  <xsl:otherwise>
                    <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {$address}"/></td>
                    <td><a href="Quillmere.dll?view=user_edit&amp;user={@id}&amp;domain={@domainid}"><xsl:value-of select="$address"/></a></td>
                    <td><xsl:value-of select="RealName"/></td>
                    <td>
                      <button type="button" class="qm-button qm-button-plain" data-qm-enable="{1 - number(@isenabled = '1')}" data-user="{@id}">
                        <xsl:value-of select="$state"/>
                        <span class="qm-visually-hidden"> (<xsl:choose><xsl:when test="@isenabled = '1'">[$Switch off$]</xsl:when><xsl:otherwise>[$Switch on$]</xsl:otherwise></xsl:choose> <xsl:value-of select="$address"/>)</span>
                      </button>
                    </td>
                    <td><a href="Quillmere.dll?view=user_settings&amp;user={@id}">[$Options$]<span class="qm-visually-hidden"> <xsl:value-of select="$address"/></span></a></td>
                    <td>
                      <a href="Quillmere.dll?view=block_and_white_lists&amp;user={@id}">[$Block and white lists$]<span class="qm-visually-hidden"> <xsl:value-of select="$address"/></span></a>
                      <xsl:text> </xsl:text>
                      <a href="Quillmere.dll?view=quarantine&amp;user={@id}">[$Quarantine$]<span class="qm-visually-hidden"> <xsl:value-of select="$address"/></span></a>
                    </td>
                  </xsl:otherwise>
                </xsl:choose>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
        <xsl:call-template name="qm-user-paging"/>
      </xsl:when>
      <xsl:otherwise>
        <p class="qm-empty">[$No users to show.$]</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Previous and next pages of this list. -->
  <xsl:template name="qm-user-paging">
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/></p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev"><xsl:attribute name="href"><xsl:call-template name="qm-users-href"><xsl:with-param name="page" select="$current - 1"/></xsl:call-template></xsl:attribute>[$Previous page$]</a></li>
          </xsl:if>
          <li><span aria-current="page"><xsl:value-of select="$current"/> / <xsl:value-of select="$count"/></span></li>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next"><xsl:attribute name="href"><xsl:call-template name="qm-users-href"><xsl:with-param name="page" select="$current + 1"/></xsl:call-template></xsl:attribute>[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>
</xsl:stylesheet>
