<?xml version="1.0" encoding="UTF-8"?>
<!-- One user: address, name, password, aliases and administrator rights.
     A new user is made in the domain the page was opened for. The form is
     posted by user_pages.js; each alias is checked as it is entered. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-edit-user" select="/root/User"/>
  <!-- The user's domain, else the one the page was opened for. -->
  <xsl:variable name="qm-edit-domain-id">
    <xsl:choose>
      <xsl:when test="$qm-edit-user and $qm-edit-user/@domainid != '0'"><xsl:value-of select="$qm-edit-user/@domainid"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="/root/Document/Domain/@id"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="qm-edit-domain-name">
    <xsl:choose>
      <xsl:when test="$qm-edit-user and $qm-edit-user/DomainName != ''"><xsl:value-of select="$qm-edit-user/DomainName"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="/root/Document/Domain/Name"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">
        <xsl:choose>
          <xsl:when test="$qm-edit-user">[$Edit user$]</xsl:when>
          <xsl:otherwise>[$New user$]</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
      <xsl:with-param name="scripts">user_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:choose>
      <xsl:when test="$qm-edit-domain-id = '' or $qm-edit-domain-id = '0'">
        <p class="qm-empty">[$Open the user list of a domain to add a user.$]</p>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="qm-user-form"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="qm-user-form">
    <xsl:variable name="user" select="$qm-edit-user"/>
    <!-- Where the form leads back to: the domain's users for an
         administrator, his own account for a user. -->
    <xsl:variable name="back">
      <xsl:choose>
        <xsl:when test="/root/Access/IsAdmin = '1'">user_list&amp;List=1&amp;domain=<xsl:value-of select="$qm-edit-domain-id"/></xsl:when>
        <xsl:otherwise>myaccount&amp;user=<xsl:value-of select="/root/Access/UserID"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <form id="qm-user-form" class="qm-form" method="post" action="Quillmere.dll?view=user_edit&amp;POSTXML=1"
          data-user="{$user/@id}" data-domain="{$qm-edit-domain-id}"
          data-list="{$back}"
          data-saved="[$The user was saved.$]" data-password-saved="[$The user was saved with the new password.$]" data-alias-ok="[$This alias can be used.$]">
      <xsl:call-template name="qm-token-field"/>
      <input type="hidden" name="Domain" value="{$qm-edit-domain-id}"/>
      <div class="qm-field">
        <label for="qm-mailbox">[$Mailbox$] (@<xsl:value-of select="$qm-edit-domain-name"/>)</label>
        <input type="text" id="qm-mailbox" name="Mailbox" value="{$user/Mailbox}" required="required" autocomplete="off"/>
      </div>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-realname</xsl:with-param>
        <xsl:with-param name="name">RealName</xsl:with-param>
        <xsl:with-param name="label">[$Full name$]</xsl:with-param>
        <xsl:with-param name="value" select="$user/RealName"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-password</xsl:with-param>
        <xsl:with-param name="name">Password</xsl:with-param>
        <xsl:with-param name="label">[$Password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="value" select="$user/Password"/>
        <xsl:with-param name="autocomplete">new-password</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-password2</xsl:with-param>
        <xsl:with-param name="name">Password2</xsl:with-param>
        <xsl:with-param name="label">[$Confirm password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="value" select="$user/Password"/>
        <xsl:with-param name="autocomplete">new-password</xsl:with-param>
      </xsl:call-template>
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-disabled" name="Disabled" value="1">
          <xsl:if test="$user/@isenabled = '0'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
        </input>
        <label for="qm-disabled">[$Disabled$]</label>
      </div>

      <fieldset id="qm-aliases">
        <legend>[$Aliases$]</legend>
        <xsl:for-each select="Aliases/Alias">
          <xsl:call-template name="qm-alias-field">
            <xsl:with-param name="n" select="position()"/>
            <xsl:with-param name="value" select="."/>
          </xsl:call-template>
        </xsl:for-each>
        <xsl:call-template name="qm-alias-field">
          <xsl:with-param name="n" select="count(Aliases/Alias) + 1"/>
        </xsl:call-template>
        <button type="button" class="qm-button qm-button-plain" id="qm-add-alias">[$Add another alias$]</button>
      </fieldset>

      <fieldset id="qm-rights">
        <legend>[$Administrator rights$]</legend>
        <div class="qm-field qm-field-check">
          <input type="checkbox" id="qm-isadmin" name="IsAdmin" value="1">
            <xsl:if test="$user/IsAdmin = '1'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="qm-isadmin">[$Administrator$]</label>
        </div>
        <xsl:if test="/root/Access/IsGlobalAdmin = '1'">
          <div class="qm-field qm-field-check">
            <input type="radio" id="qm-type-global" name="Type" value="0">
              <xsl:if test="$user/Admin/@global = '1'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
            </input>
            <label for="qm-type-global">[$Global administrator$]</label>
          </div>
        </xsl:if>
        <div class="qm-field qm-field-check">
          <input type="radio" id="qm-type-domains" name="Type" value="1">
            <xsl:if test="not($user/Admin/@global = '1')"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="qm-type-domains">[$Administrator of the domains ticked below$]</label>
        </div>
        <xsl:call-template name="qm-admin-domain">
          <xsl:with-param name="id" select="$qm-edit-domain-id"/>
          <xsl:with-param name="name" select="$qm-edit-domain-name"/>
        </xsl:call-template>
        <xsl:for-each select="$user/Admin/Domain[@id != $qm-edit-domain-id and @id != '0']">
          <xsl:call-template name="qm-admin-domain">
            <xsl:with-param name="id" select="@id"/>
            <xsl:with-param name="name" select="Name"/>
          </xsl:call-template>
        </xsl:for-each>
      </fieldset>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <a class="qm-button qm-button-plain" href="Quillmere.dll?view={$back}">
          <xsl:choose>
            <xsl:when test="/root/Access/IsAdmin = '1'">[$Back to the users$]</xsl:when>
            <xsl:otherwise>[$My account$]</xsl:otherwise>
          </xsl:choose>
        </a>
      </div>
    </form>
  </xsl:template>

  <xsl:template name="qm-alias-field">
    <xsl:param name="n"/>
    <xsl:param name="value"/>
    <div class="qm-field">
      <label for="qm-alias-{$n}">[$Alias address$]</label>
      <input type="text" id="qm-alias-{$n}" class="qm-alias" value="{$value}" autocomplete="off" aria-describedby="qm-alias-{$n}-check"/>
      <p id="qm-alias-{$n}-check" class="qm-alias-check" aria-live="polite"></p>
    </div>
  </xsl:template>

  <xsl:template name="qm-admin-domain">
    <xsl:param name="id"/>
    <xsl:param name="name"/>
    <div class="qm-field qm-field-check">
      <input type="checkbox" id="qm-admin-domain-{$id}" class="qm-admin-domain" value="{$id}">
        <xsl:if test="$qm-edit-user/Admin/Domain[@id = $id]"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
      </input>
      <label for="qm-admin-domain-{$id}"><xsl:value-of select="$name"/></label>
    </div>
  </xsl:template>
</xsl:stylesheet>
